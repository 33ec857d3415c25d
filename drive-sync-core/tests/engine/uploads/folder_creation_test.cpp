// Folder creation and the storing of a created node.
#include "node_jobs_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace testing;
using store::UploadOp;

// Runs one Mkdir row to its end and checks every place that must agree: the server's folder, the
// node id on the item, the row gone, one Create in the journal and one change told to the sink.
TEST_F(NodeJobsTest, AFolderIsCreatedWithTheRowsKeyAndStoredOnItsItem) {
  const std::int64_t docs = local_folder("Docs");
  // The item's mtime counts microseconds since 1970: 1700000000 s is 2023-11-14T22:13:20Z and the
  // last six digits, 123456, become the fraction of modified_at in the body below.
  exec(fmt::format("UPDATE items SET mtime = 1700000000123456 WHERE id = {}", docs));
  const auto row = queue(docs, UploadOp::Mkdir);

  const auto outcome = create(row);

  ASSERT_TRUE(is_done(outcome)) << describe(outcome);
  const auto made = server_.find(user_.personal_space_id, "Docs");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->folder);
  EXPECT_EQ(node_of_item(docs), made->id);
  EXPECT_FALSE(queued(docs, UploadOp::Mkdir));
  EXPECT_EQ(activity(store::ActivityKind::Create), 1);
  const auto sent = server_.requests("POST", "/nodes");
  ASSERT_EQ(sent.size(), 1u);
  // The key must be the row's own: a retry after a lost answer sends it again, and that is how the
  // server can tell it from a second creation.
  EXPECT_EQ(sent[0].header("idempotency-key"), row.idem_key.to_string());
  // The body is compared as one string, so the order of the fields counts and an extra field fails
  // the test. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"space_id":"{}","parent_id":"{}","name":"Docs","kind":"folder",)"
                        R"("modified_at":"2023-11-14T22:13:20.123456Z"}})",
                        user_.personal_space_id, root_node_));
  ASSERT_EQ(sink_->changed().size(), 1u);
  EXPECT_EQ(sink_->changed()[0].id, docs);
}

// A row can outlive its reason. In each case the job must end as done, not as an error, since an
// error would leave a row that no retry could ever satisfy.
TEST_F(NodeJobsTest, NothingToCreateDeletesTheRowWithoutARequest) {
  const auto server_docs = server_.create_folder(root_node_, "Made");
  struct Case {
    const char* name;
    // A function, not an id, so that each item is made only when its own case runs.
    std::function<std::int64_t()> item;
  } cases[] = {
      {"created already", [&] { return add_item("Made", kRoot, true, server_docs.id); }},
      {"a file", [&] { return add_item("f.txt", kRoot, false); }},
      {"gone",
       [&] {
         const std::int64_t id = add_item("Gone", kRoot, true);
         // The item goes before the row is queued, so the row names an id with no item behind it.
         exec(fmt::format("DELETE FROM items WHERE id = {}", id));
         return id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = c.item();
    const auto outcome = create(queue(id, UploadOp::Mkdir));
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(id, UploadOp::Mkdir));
  }
  // Checked once for all the cases, as the requests are not cleared between them. The folder made
  // directly on server_ above does not count as a request.
  EXPECT_TRUE(server_.requests("POST", "/nodes").empty());
}

// The inner folder's creation needs the node id of its parent, and Outer has none until its own
// row has run.
TEST_F(NodeJobsTest, AFolderWaitsForItsParentsCreation) {
  const std::int64_t outer = local_folder("Outer");
  const std::int64_t inner = local_folder("Outer/Inner");
  // local_folder made the directory Outer/Inner but gave the item that whole path as its name at
  // the top. The update turns it into a real child of Outer.
  exec(fmt::format("UPDATE items SET parent_id = {}, name = 'Inner' WHERE id = {}", outer, inner));
  const auto inner_row = queue(inner, UploadOp::Mkdir);

  // Waiting on a parent defers by 500 ms, unlike the zero delay of a creation queued again; no
  // request may go out with a parent id still missing.
  EXPECT_EQ(deferred(create(inner_row)), std::chrono::milliseconds(500));
  EXPECT_TRUE(server_.requests("POST", "/nodes").empty());

  ASSERT_TRUE(is_done(create(queue(outer, UploadOp::Mkdir))));
  // The row read before the wait is run as it was: waiting for a parent sent nothing, so it needs
  // no fresh key.
  ASSERT_TRUE(is_done(create(inner_row)));
  EXPECT_TRUE(server_.find(user_.personal_space_id, "Outer/Inner"));
}

// A NOT_FOUND under a parent that is still there (not deleted, not purged): the parent is
// restored under a fresh key, in case it went meanwhile, and the creation queued again.
TEST_F(NodeJobsTest, ANotFoundUnderAParentStillThereRestoresItUnderAFreshKey) {
  const auto parent = server_.create_folder(root_node_, "Parent");
  const std::int64_t parent_item = add_item("Parent", kRoot, true, parent.id, 1);
  fs::create_directories(root_ / "Personal" / "Parent" / "Child");
  const std::int64_t child = add_item("Child", parent_item, true);
  // The fault is used up by the first creation, so the second one at the end of the test reaches
  // the real handler and succeeds.
  server_.add_fault(
      {.method = "POST", .path = "/nodes", .fault = ds::Fault::error(404, "NOT_FOUND")});
  const auto row = queue(child, UploadOp::Mkdir);

  const auto outcome = create(row);

  // Zero means run again at once: the restore has been answered, so there is nothing left to wait
  // for.
  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  const auto restores = server_.requests("POST", "/nodes/*/restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].path(), "/api/v1/nodes/" + parent.id + "/restore");
  // The row's key has already gone out with the creation. Another request under it could be taken
  // for a repeat of that one.
  EXPECT_NE(restores[0].header("idempotency-key"), row.idem_key.to_string());
  EXPECT_FALSE(server_.node(parent.id)->deleted_at);
  const auto again = queued(child, UploadOp::Mkdir);
  ASSERT_TRUE(again);
  // A server may answer a repeated key with its first answer. Under the old key the NOT_FOUND
  // could come back even with the parent in place, so the new row needs its own key and starts
  // with no attempts counted.
  EXPECT_NE(again->idem_key, row.idem_key);
  EXPECT_EQ(again->attempts, 0u);
  ASSERT_TRUE(is_done(create(*again)));
  EXPECT_EQ(node_of_item(parent_item), parent.id);
}

// Another device deleted the parent (a restore would bring back everything deleted with it),
// also made a folder of its name, or the parent went from the server's trash too: no restore is
// asked; the delete is applied here, and the parent goes up again as new (beside a folder that
// took its name, which nothing touches) with only what this device made in it.
TEST_F(NodeJobsTest, AGoneParentIsNotRestoredButCreatedAgainWithOnlyWhatWasMadeHere) {
  const struct {
    const char* name;
    bool taken;          // another folder took the name
    bool purged;         // the parent went from the trash too
    const char* suffix;  // of the parent's name when it goes up again
  } cases[] = {
      {"deleted elsewhere", false, false, ""},
      {"its name taken", true, false, " (2)"},
      {"purged from the trash", false, true, ""},
  };
  // The server and the items table are kept from case to case, so each case gets its own folder:
  // Parent0, Parent1, Parent2.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    const std::string name = fmt::format("Parent{}", n++);
    const auto parent = server_.create_folder(root_node_, name);
    // A file synced here that the other device deleted with its folder.
    const auto sibling = server_.create_file(parent.id, "old.txt", "as synced");
    const std::int64_t parent_item = add_item(name, kRoot, true, parent.id, 1);
    fs::create_directories(root_ / "Personal" / name / "Child");
    const std::int64_t child = add_item("Child", parent_item, true);
    // The delete has to come first: it frees the name for the holder made next, and the purge
    // takes the node out of the trash.
    server_.delete_node(parent.id);
    std::optional<ds::NodeInfo> holder;
    if (c.taken) holder = server_.create_folder(root_node_, name);
    if (c.purged) server_.purge_node(parent.id);
    const auto row = queue(child, UploadOp::Mkdir);

    const auto outcome = create(row);

    EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
    // The parent must forget its node id before it can go up again: an item that has one counts as
    // created already, and its Mkdir row would end without a request.
    EXPECT_EQ(node_of_item(parent_item), std::nullopt);
    ASSERT_TRUE(queued(parent_item, UploadOp::Mkdir));
    const auto again = queued(child, UploadOp::Mkdir);
    ASSERT_TRUE(again);
    EXPECT_NE(again->idem_key, row.idem_key);

    // The child waits for its parent, which meets a taken name first; three rounds suffice.
    for (int round = 0; round < 3; ++round) {
      // The child goes first on purpose, to meet a parent without a node. With the name taken:
      // round one, the child waits and the parent moves aside to "Parent1 (2)"; round two, the
      // child waits and the parent is created; round three, the child is created. With the name
      // free, two rounds are enough.
      for (const std::int64_t id : {child, parent_item}) {
        // The row is read again each round, because a taken name replaces it with one under
        // another key. What the rounds return is not judged, only the state they leave.
        if (const auto r = queued(id, UploadOp::Mkdir)) (void)create(*r);
      }
    }
    EXPECT_FALSE(queued(parent_item, UploadOp::Mkdir));
    EXPECT_FALSE(queued(child, UploadOp::Mkdir)) << "the child's creation never ended";
    EXPECT_TRUE(server_.requests("POST", "/nodes/*/restore").empty()) << "a restore was asked";
    EXPECT_TRUE(server_.requests("PATCH", "/nodes/*").empty()) << "a server node was moved";
    if (holder) {
      const auto kept = server_.node(holder->id);
      ASSERT_TRUE(kept);
      EXPECT_FALSE(kept->deleted_at);
      EXPECT_EQ(kept->name, name);
    }
    // A purged node is no longer on the server, so there is nothing to read deleted_at from.
    if (!c.purged) {
      EXPECT_TRUE(server_.node(parent.id)->deleted_at);
    }
    // For the case of the taken name this is "Parent1 (2)", both on the server and on disk; for
    // the others the name is unchanged.
    const std::string made_as = name + c.suffix;
    const auto made = server_.find(user_.personal_space_id, made_as + "/Child");
    ASSERT_TRUE(made) << "what was made here never reached the server";
    EXPECT_EQ(node_of_item(child), made->id);
    EXPECT_EQ(node_of_item(parent_item), server_.find(user_.personal_space_id, made_as)->id);
    EXPECT_TRUE(fs::is_directory(root_ / "Personal" / made_as / "Child"));
    EXPECT_FALSE(server_.find(user_.personal_space_id, made_as + "/old.txt"))
        << "a file deleted with the parent came back";
    if (!c.purged) {
      EXPECT_TRUE(server_.node(sibling.id)->deleted_at);
    }
  }
}

// A NOT_FOUND from a space this account no longer reaches says nothing of the parent: the space's
// own handling removes it, and nothing here is made again meanwhile.
TEST_F(NodeJobsTest, AParentNotFoundInASpaceNoLongerListedIsLeftToTheSpacesHandling) {
  const auto parent = server_.create_folder(root_node_, "Parent");
  const std::int64_t parent_item = add_item("Parent", kRoot, true, parent.id, 1);
  fs::create_directories(root_ / "Personal" / "Parent" / "Child");
  const std::int64_t child = add_item("Child", parent_item, true);
  const auto row = queue(child, UploadOp::Mkdir);
  // As a server that hides the space answers for everything in it.
  for (const auto& [method, path] :
       {std::pair{"POST", "/nodes"}, std::pair{"POST", "/nodes/*/restore"},
        std::pair{"GET", "/nodes/*"}}) {
    // The faults stand for good and cover the restore and the read of a node as well, so whichever
    // of them the job asks, it gets the same NOT_FOUND.
    server_.add_fault({.method = method,
                       .path = path,
                       .times = ds::kAlways,
                       .fault = ds::Fault::error(404, "NOT_FOUND")});
  }
  // This is what sets the case apart from a deleted parent: the answers look the same, but the
  // account is no longer a member of the space.
  server_.remove_member(user_.personal_space_id, user_.id);

  const auto outcome = create(row);

  // The outcome must be the error. deferred() gives an optional that is tested for holding a
  // value, so even a defer of zero fails here.
  EXPECT_FALSE(is_done(outcome) || deferred(outcome)) << describe(outcome);
  EXPECT_EQ(node_of_item(parent_item), parent.id) << "the parent forgot its node";
  EXPECT_FALSE(queued(parent_item, UploadOp::Mkdir));
  // The child's row stays, so its creation is not lost should the space come back.
  EXPECT_TRUE(queued(child, UploadOp::Mkdir));
  EXPECT_TRUE(fs::is_directory(root_ / "Personal" / "Parent" / "Child"));
}

// Giving up the parent's node changes the parent's item and its folder on disk. The job may do so
// only while its row is the current one and the space can be written to.
TEST_F(NodeJobsTest, AGoneParentWhoseNameWasTakenIsLeftAsItIsForAStaleRowOrAReadOnlySpace) {
  const struct {
    const char* name;
    bool stale;  // the item's row was queued again while the request ran
  } cases[] = {
      {"a row no longer current", true},
      {"a space not writable", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("Parent{}", n++);
    const auto [parent, parent_item, child] = parent_deleted_on_server(name);
    // With the name taken, creating the parent again would mean renaming its local folder, which
    // the checks below would show.
    server_.create_folder(root_node_, name);
    const auto row = queue(child, UploadOp::Mkdir);
    // Queued again after `row` was read, so the copy handed to the job is out of date.
    if (c.stale) {
      (void)queue(child, UploadOp::Mkdir);
    } else {
      exec("UPDATE spaces SET permission = 0");
    }

    (void)create(row);

    EXPECT_EQ(node_of_item(parent_item), parent.id) << "the parent forgot its node";
    EXPECT_FALSE(queued(parent_item, UploadOp::Mkdir));
    EXPECT_TRUE(fs::is_directory(root_ / "Personal" / name / "Child"));
    // Both cases share one space and one queue; the permission and the rows of this case must not
    // reach the next.
    exec("UPDATE spaces SET permission = 1; DELETE FROM queue_upload");
  }
}

// Two folders of one name are not merged: the local one takes the first free number and goes up as
// a node of its own.
TEST_F(NodeJobsTest, ATakenFolderNameMovesTheLocalFolderAsideAndCreatesItAgain) {
  const auto theirs = server_.create_folder(root_node_, "Docs");
  const std::int64_t docs = local_folder("Docs");
  // The stream is a temporary, closed at the end of the statement, so the content is on disk
  // before the job runs. The file shows later that the folder moved with what it held.
  std::ofstream(root_ / "Personal" / "Docs" / "inside.txt") << "mine";
  const auto row = queue(docs, UploadOp::Mkdir);

  const auto outcome = create(row);

  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  EXPECT_EQ(item_text(docs, "name"), "Docs (2)");
  EXPECT_EQ(node_of_item(docs), std::nullopt) << "the existing node is not adopted";
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Docs (2)" / "inside.txt"));
  EXPECT_FALSE(fs::exists(root_ / "Personal" / "Docs"));
  const auto again = queued(docs, UploadOp::Mkdir);
  ASSERT_TRUE(again);
  // The name in the request changes from "Docs" to "Docs (2)", so it is another request and must
  // not go under the old key.
  EXPECT_NE(again->idem_key, row.idem_key);

  ASSERT_TRUE(is_done(create(*again)));
  EXPECT_EQ(node_of_item(docs), server_.find(user_.personal_space_id, "Docs (2)")->id);
  EXPECT_EQ(server_.find(user_.personal_space_id, "Docs")->id, theirs.id);
}

TEST_F(NodeJobsTest, ACreatedFolderWhoseItemWentIsQueuedForDeletion) {
  const std::int64_t docs = local_folder("Docs");
  const auto row = queue(docs, UploadOp::Mkdir);
  // The creation is sent directly instead of through create(), which leaves room to delete the
  // item between the server's answer and the storing of it.
  auto answer = run(remote::create_node(*shared_->remote,
                                        {.space_id = uuid(user_.personal_space_id),
                                         .parent_id = uuid(root_node_),
                                         .name = "Docs",
                                         .kind = wire::NodeKind::Folder},
                                        row.idem_key));
  ASSERT_TRUE(answer) << answer.error().text();
  exec(fmt::format("DELETE FROM items WHERE id = {}", docs));

  ASSERT_TRUE(finish_create_job(*shared_, row, *answer));

  EXPECT_FALSE(queued(docs, UploadOp::Mkdir));
  // Without this delete the server would keep a folder that the user has already removed here.
  const auto removal = queued(docs, UploadOp::Delete);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->node_id, answer->node.id);
  // What others put into the folder after its creation is not this delete's to take.
  EXPECT_EQ(removal->base_seq, static_cast<std::int64_t>(answer->changelog_seq));
}

// A node id belongs to one item. The item whose row made the node keeps it; the other one is
// deleted and the sink is told, so that nothing goes on showing it.
TEST_F(NodeJobsTest, ACreatedNodeTakesItsIdFromAnotherItemThatHeldIt) {
  const auto made = server_.create_folder(root_node_, "Docs");
  const std::int64_t placed = add_item("Docs", kRoot, true, made.id, 1);
  const std::int64_t docs = local_folder("Docs.local");
  // Only the item is renamed; the directory on disk stays Docs.local.
  exec(fmt::format("UPDATE items SET name = 'Docs' WHERE id = {}", docs));
  const auto row = queue(docs, UploadOp::Mkdir);

  ASSERT_TRUE(finish_create_job(*shared_, row, {.node = node_of(made.id)}));

  EXPECT_EQ(node_of_item(docs), made.id);
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", placed)), 0);
  EXPECT_EQ(sink_->removed(), std::vector<std::int64_t>{placed});
}

// Where the server put a new node is compared with where the item is, names after NFC.
TEST_F(NodeJobsTest, ANodePlacedElsewhereQueuesAMoveBack) {
  const auto other_folder = server_.create_folder(root_node_, "Other");
  // Other needs an item here, so that the place the server chose can be written as a local path,
  // "Personal/Other/Moved".
  const std::int64_t other_item = add_item("Other", kRoot, true, other_folder.id, 1);
  struct Case {
    const char* name;
    std::string local_name;
    std::string server_parent;
    std::string server_name;
    std::optional<std::string> previous;  // none: no move queued
  } cases[] = {
      {"same name in NFC", "Caf\u00e9", root_node_, "Cafe\u0301", std::nullopt},
      {"another name", "Mine", root_node_, "Theirs", "Personal/Theirs"},
      {"another folder", "Moved", other_folder.id, "Moved", "Personal/Other/Moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t item = add_item(c.local_name, kRoot, true);
    const auto made = server_.create_folder(c.server_parent, c.server_name);
    ASSERT_TRUE(
        finish_create_job(*shared_, queue(item, UploadOp::Mkdir), {.node = node_of(made.id)}));
    const auto back = queued(item, UploadOp::Move);
    ASSERT_EQ(back.has_value(), c.previous.has_value());
    if (back) {
      EXPECT_EQ(back->previous_path, c.previous);
      EXPECT_EQ(back->node_id, uuid(made.id));
    }
  }
  // Queuing a move out of Other must leave Other's own item alone.
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", other_item)), 1);
}

}  // namespace
}  // namespace zimbrel::core::engine
