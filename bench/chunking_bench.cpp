// Chunking and hashing kernels. The file benchmarks read a 1 GiB file of random bytes that this
// program writes to a temp folder (removed at the end) and reads once, so it is in the page
// cache; b3sum_reference times `b3sum --no-mmap --num-threads 1` on the same file in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunking/chunk_file.hpp"
#include "chunking/fastcdc.hpp"
#include "chunking/gear_scan.hpp"
#include "chunking/hash_file.hpp"

extern char** environ;

namespace {

using namespace zimbrel::common;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::size_t kMemoryBytes = std::size_t{256} << 20;

// splitmix64: fast, and the same bytes on every run.
void fill_random(std::uint8_t* out, std::size_t n, std::uint64_t& state) {
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

const std::vector<std::uint8_t>& memory_data() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(kMemoryBytes);
    std::uint64_t state = 1;
    fill_random(bytes.data(), bytes.size(), state);
    return bytes;
  }();
  return data;
}

class BigFile {
 public:
  ~BigFile() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() {
    if (path_.empty()) create();
    return path_;
  }

 private:
  void create() {
    std::string templ = (std::filesystem::temp_directory_path() / "zimbrel-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    path_ = dir_ / "1gib.bin";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the benchmark file");
    std::vector<std::uint8_t> block(std::size_t{8} << 20);
    std::uint64_t state = 2;
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
      fill_random(block.data(), block.size(), state);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        throw std::runtime_error("cannot write the benchmark file");
      }
    }
    // Written back now, so that writeback does not run during the measurements.
    ::fsync(fd);
    ::close(fd);
    // One read puts every page in the cache.
    if (!hash_file(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)))) {
      throw std::runtime_error("cannot read the benchmark file");
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

BigFile big_file;

ChunkParams params_of(const benchmark::State& state) {
  return {.chunk_min = static_cast<std::uint32_t>(state.range(0)),
          .chunk_avg = static_cast<std::uint32_t>(state.range(1)),
          .chunk_max = static_cast<std::uint32_t>(state.range(2))};
}

void cut_point_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"min", "avg", "max"});
  b->Args({256 << 10, 1 << 20, 4 << 20});
  b->Args({64 << 10, 256 << 10, 1 << 20});
}

// find_cut_point over data in memory, chunk after chunk. bytes_per_second counts every byte of
// the chunks; gear_bytes_per_second only those the gear hash reads (the first chunk_min bytes of
// each chunk are skipped).
void BM_find_cut_point(benchmark::State& state) {
  const ChunkParams p = params_of(state);
  const CdcMasks masks = fastcdc_masks(p.chunk_avg);
  const std::vector<std::uint8_t>& data = memory_data();
  const std::span<const std::uint8_t> all(data);
  std::uint64_t gear_bytes = 0;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < all.size()) {
      const std::size_t n = find_cut_point(all.subspan(pos), p.chunk_min, p.chunk_avg, p.chunk_max,
                                           masks.mask_s, masks.mask_l);
      if (n > p.chunk_min) gear_bytes += n - (p.chunk_min / 2) * 2;
      pos += n;
      ++chunks;
    }
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["gear_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(gear_bytes), benchmark::Counter::kIsRate);
  state.counters["avg_chunk"] =
      static_cast<double>(state.iterations() * all.size()) / static_cast<double>(chunks);
}
BENCHMARK(BM_find_cut_point)->Apply(cut_point_args)->UseRealTime()->Unit(benchmark::kMillisecond);

// The rolling gear hash over data in memory, fed in 8 MiB pieces as chunk_stream feeds it; the
// cuts then come from its hits.
void BM_gear_scan(benchmark::State& state) {
  const ChunkParams p = params_of(state);
  const CdcMasks masks = fastcdc_masks(p.chunk_avg);
  const std::vector<std::uint8_t>& data = memory_data();
  const std::span<const std::uint8_t> all(data);
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::vector<GearHit> hits;
  for (auto _ : state) {
    GearScanner scanner(masks);
    hits.clear();
    for (std::size_t pos = 0; pos < all.size(); pos += kPiece) {
      scanner.scan(all.subspan(pos, std::min(kPiece, all.size() - pos)), hits);
    }
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["hits"] = static_cast<double>(hits.size());
}
BENCHMARK(BM_gear_scan)->Apply(cut_point_args)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_hash_file(benchmark::State& state) {
  const std::filesystem::path& path = big_file.path();
  for (auto _ : state) {
    auto hashed = hash_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!hashed || hashed->bytes != kFileBytes) state.SkipWithError("hash_file failed");
    benchmark::DoNotOptimize(hashed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_hash_file)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_chunk_file(benchmark::State& state) {
  const std::filesystem::path& path = big_file.path();
  const ChunkFileParams params{.max_file_size = std::numeric_limits<std::uint64_t>::max(),
                               .chunk = params_of(state)};
  for (auto _ : state) {
    auto outcome = chunk_file(path, params, std::nullopt);
    if (!outcome) state.SkipWithError(outcome.error().text().c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_chunk_file)
    ->Apply(cut_point_args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The reference: b3sum on one thread, reading (not mapping) the same file.
void BM_b3sum_reference(benchmark::State& state) {
  const std::string path = big_file.path().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"b3sum", "--no-mmap", "--num-threads", "1", path.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "b3sum", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run b3sum");
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_b3sum_reference)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
