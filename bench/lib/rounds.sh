# shellcheck shell=bash disable=SC2034,SC2154
# Rounds that time an anchor and each build in turn, so that a comparison holds while the
# machine drifts, and their summary, for the bench scripts (sourced after lib/client_home.sh):
#   bench_builds BUILD_DIR...        sets `builds`, `probe` (the first build's
#                                    zimbrel-daemon-probe: this tree's build comes first) and
#                                    `work` (the folder of seeded trees, kept between runs)
#   run_rounds SET RUNS ANCHOR ANCHOR_FN BUILD_FN
#                                    RUNS rounds, each running ANCHOR_FN and then BUILD_FN I for
#                                    each build I; each sets `took` (seconds) and may set `said`
#                                    (more for the round's line); times go to $results/SET.*
#   report_rounds SET ANCHOR [throughput]
#                                    the anchor's and each build's median (min-max), each build's
#                                    ratio to the anchor pair by pair (time over the anchor's;
#                                    with throughput, the anchor's time over the build's), and
#                                    build 1 against each other build
# `results` must name a scratch folder.

bench_builds() {
  builds=("$@")
  probe=${builds[0]}/bench/zimbrel-daemon-probe
  work=${ZIMBREL_BENCH_DIR:-/tmp/zimbrel-bench}
}

run_rounds() {
  local set=$1 runs=$2 anchor=$3 anchor_fn=$4 build_fn=$5 round i line a
  for round in $(seq "$runs"); do
    said=
    "$anchor_fn"
    a=$took
    echo "$a" >> "$results/$set.anchor"
    line="round $round: $anchor $(printf '%.3f' "$a") s"
    for i in "${!builds[@]}"; do
      said=
      "$build_fn" "$i"
      echo "$took" >> "$results/$set.$i"
      line+="; build $((i + 1)) $(printf '%.3f' "$took") s${said:+ ($said)}"
    done
    echo "$line"
  done
}

report_rounds() {
  local set=$1 anchor=$2 throughput=${3:-} i
  echo "$set: $anchor $(median_range "$results/$set.anchor") s"
  for i in "${!builds[@]}"; do
    echo "$set: build $((i + 1)) (${builds[$i]}) $(median_range "$results/$set.$i") s"
  done
  for i in "${!builds[@]}"; do
    if [ -n "$throughput" ]; then
      echo "$set: build $((i + 1)): throughput ratio to $anchor, pair by pair:" \
        "$(pair_ratio "$results/$set.anchor" "$results/$set.$i")x"
    else
      echo "$set: build $((i + 1)): ratio to $anchor, pair by pair:" \
        "$(pair_ratio "$results/$set.$i" "$results/$set.anchor")x"
    fi
  done
  for i in "${!builds[@]}"; do
    [ "$i" -eq 0 ] && continue
    if [ -n "$throughput" ]; then
      echo "$set: build 1 against build $((i + 1)): throughput ratio, pair by pair:" \
        "$(pair_ratio "$results/$set.$i" "$results/$set.0")x"
    else
      echo "$set: build 1 against build $((i + 1)): time ratio, pair by pair:" \
        "$(pair_ratio "$results/$set.0" "$results/$set.$i")x"
    fi
  done
}
