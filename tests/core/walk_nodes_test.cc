#include "core/walk_nodes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace zemb {
namespace walk_internal {
namespace {

FileStatus Directory() {
  FileStatus status;
  status.type = FileType::kDirectory;
  return status;
}

// The slots and listing of a finished directory are kept and serve the
// next one listed: they must come back as new, whatever the last one left
// in them, or its counts would show up in another directory's.
TEST(ListingRoomTest, KeptSlotsAndListingComeBackEmptyForTheNextDirectory) {
  NodePool pool;
  ListingRoom room;
  std::unique_ptr<Node> done = pool.Make("t/a", nullptr, Directory());
  done->entries.resize(5);
  done->size = 5;
  room.MakeItems(done.get(), 5, /*kept_later=*/true);
  const Item* kept = done->items.get();
  for (std::size_t i = 0; i < 5; ++i) {
    Item& item = done->items[i];
    item.kind = ItemKind::kFile;
    item.lines = 7;
    item.bytes = 9;
    item.facts.skip = true;
    item.facts.group = 3;
  }
  done->items[4].kind = ItemKind::kError;
  done->items[4].error = std::make_unique<Status>(Status::MemoryError());
  room.Keep(done.get(), /*entries=*/true);
  EXPECT_EQ(done->items, nullptr);
  EXPECT_EQ(done->item_room, 0u);
  EXPECT_EQ(done->entries.capacity(), 0u);

  std::unique_ptr<Node> next = pool.Make("t/b", nullptr, Directory());
  room.LendEntries(next.get());
  EXPECT_TRUE(next->entries.empty());
  EXPECT_GE(next->entries.capacity(), 5u);
  room.MakeItems(next.get(), 40, /*kept_later=*/true);
  EXPECT_EQ(next->items.get(), kept);
  ASSERT_GE(next->item_room, 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    const Item& item = next->items[i];
    EXPECT_EQ(item.node, next.get()) << i;
    EXPECT_EQ(item.kind, ItemKind::kZero) << i;
    EXPECT_EQ(item.lines, 0) << i;
    EXPECT_EQ(item.bytes, 0) << i;
    EXPECT_FALSE(item.facts.skip) << i;
    EXPECT_EQ(item.facts.group, -1) << i;
    EXPECT_EQ(item.error, nullptr) << i;
  }
}

// Slots not given back (an observer told each file reads them until the
// Node goes) are sized to the directory, not to what the pool keeps.
TEST(ListingRoomTest, SlotsNotKeptLaterFitTheDirectory) {
  NodePool pool;
  ListingRoom room;
  std::unique_ptr<Node> node = pool.Make("t", nullptr, Directory());
  room.MakeItems(node.get(), 5, /*kept_later=*/false);
  EXPECT_EQ(node->item_room, 5u);
}

// A finished directory keeps its runs in one block while its slots and
// listing go back: the block must own what the stop slots held (a
// sub-directory's Node, an error) and, when asked, keys that outlive the
// names they were read from.
TEST(RunBlockTest, HoldsTheRowsRunsStopsAndCopiedKeys) {
  NodePool pool;
  auto names = std::make_unique<std::string[]>(2);
  names[0] = "a.cpp";
  names[1] = "b.hpp";
  const std::vector<KeySubtotal> rows = {
      {std::string_view(names[0]).substr(1), ExtensionEntry{2, 10, 100}},
      {std::string_view(names[1]).substr(1), ExtensionEntry{1, 5, 50}},
      {std::string_view(names[0]).substr(1), ExtensionEntry{1, 1, 1}}};
  // Entries: 0-2 files, 3 a sub-directory, 4 a file, 5 an error.
  const std::vector<Segment> segments = {
      {0, 2, 15, 3}, {2, 3, 1, 5}, {3, 3, 0, 6}};
  auto items = std::make_unique<Item[]>(6);
  items[3].kind = ItemKind::kDir;
  items[3].dir = pool.Make("t/d", nullptr, Directory());
  const Node* dir = items[3].dir.get();
  items[5].kind = ItemKind::kError;
  items[5].error = std::make_unique<Status>(Status::MemoryError());

  for (const bool copy_keys : {false, true}) {
    SCOPED_TRACE(copy_keys);
    RunBlock block;
    block.Build(rows, segments, items.get(), copy_keys);
    ASSERT_EQ(block.segment_count(), 3u);
    EXPECT_EQ(block.segment(1).rows_begin, 2u);
    EXPECT_EQ(block.segment(2).stop, 6u);
    EXPECT_EQ(block.rows()[1].entry.lines, 5);
    EXPECT_EQ(block.stop(0).kind, ItemKind::kDir);
    EXPECT_EQ(block.stop(0).dir.get(), dir);
    EXPECT_EQ(block.stop(1).kind, ItemKind::kError);
    EXPECT_NE(block.stop(1).error, nullptr);
    EXPECT_EQ(items[3].dir, nullptr);  // moved in
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(block.rows()[r].key, rows[r].key);
      const char* at = block.rows()[r].key.data();
      const bool in_names =
          at == names[0].data() + 1 || at == names[1].data() + 1;
      EXPECT_EQ(in_names, !copy_keys) << r;
    }
    // Back for the next round: the moved slots are the block's to give.
    items[3] = std::move(block.stop(0));
    items[5] = std::move(block.stop(1));
  }
  // What a block still holds goes with it (the sanitizers tell).
  RunBlock block;
  block.Build(rows, segments, items.get(), true);
  names.reset();
  EXPECT_EQ(block.rows()[2].key, ".cpp");
  block.Reset();
  EXPECT_EQ(block.segment_count(), 0u);
}

// For an observer told each file, a finished directory keeps its entries
// packed in one block: each entry's kind, counts and name must read back
// as they were, after the listing and the slots have gone, and the slots
// of the entries that are not files move in, in order.
TEST(EntryBlockTest, PacksKindsCountsNamesAndTheOtherSlots) {
  NodePool pool;
  auto entries = std::make_unique<std::vector<DirEntry>>();
  for (const char* name :
       {"a.c", "sub", "a name longer than a short string", "gone", "b.h"}) {
    entries->push_back(DirEntry{name, EntryHint::kUnknown});
  }
  auto items = std::make_unique<Item[]>(5);
  items[0].kind = ItemKind::kFile;
  items[0].lines = 3;
  items[0].bytes = 30;
  items[1].kind = ItemKind::kDir;
  items[1].dir = pool.Make("t/sub", nullptr, Directory());
  const Node* dir = items[1].dir.get();
  items[2].kind = ItemKind::kFile;
  items[2].lines = 5;
  items[2].bytes = 51;
  items[3].kind = ItemKind::kError;
  items[3].error = std::make_unique<Status>(Status::MemoryError());
  // items[4] stays kZero: an entry that is neither counted nor walked.

  EntryBlock block;
  ASSERT_TRUE(block.Build(*entries, items.get(), 5));
  const std::vector<DirEntry> names = *entries;
  entries.reset();
  items.reset();
  const ItemKind kinds[] = {ItemKind::kFile, ItemKind::kDir, ItemKind::kFile,
                            ItemKind::kError, ItemKind::kZero};
  const std::int64_t lines[] = {3, 0, 5, 0, 0};
  const std::int64_t bytes[] = {30, 0, 51, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(block.kind(i), kinds[i]) << i;
    EXPECT_EQ(block.lines(i), lines[i]) << i;
    EXPECT_EQ(block.bytes(i), bytes[i]) << i;
    EXPECT_EQ(block.name(i), names[i].name) << i;
  }
  EXPECT_EQ(block.stop(0).dir.get(), dir);
  ASSERT_NE(block.stop(1).error, nullptr);
  EXPECT_EQ(block.stop(1).kind, ItemKind::kError);
  block.Reset();  // the sub-directory's Node and the error go with it
  EXPECT_TRUE(block.empty());

  // A directory with no entries packs to an empty block of its own.
  EntryBlock none;
  ASSERT_TRUE(none.Build({}, nullptr, 0));
  EXPECT_FALSE(none.empty());
}

// The queue hands out directories in the order a walk on one thread would
// list them: entries of one directory by index, a directory before what
// lies in it, and a later sibling's contents after an earlier one's.
TEST(WalkOrderTest, QueuedDirectoriesComeInTheOrderOfASequentialWalk) {
  NodePool pool;
  // top: entries 0..3; a = top[1] with entries; b = top[3]; c = a[2].
  std::unique_ptr<Node> top = pool.Make("t", nullptr, Directory());
  std::unique_ptr<Node> a = pool.Make("t/a", top.get(), Directory());
  a->index = 1;
  std::unique_ptr<Node> b = pool.Make("t/b", top.get(), Directory());
  b->index = 3;
  std::unique_ptr<Node> c = pool.Make("t/a/c", a.get(), Directory());
  c->index = 2;
  auto at = [](const Node* parent, std::size_t index) {
    QueuedDir queued;
    queued.parent = parent;
    queued.index = index;
    return queued;
  };
  // Each earlier than the next.
  const QueuedDir order[] = {QueuedDir::Of(top.get()), at(top.get(), 0),
                             QueuedDir::Of(a.get()),   at(a.get(), 0),
                             at(c.get(), 0),           at(c.get(), 5),
                             at(a.get(), 3),           at(top.get(), 2),
                             at(b.get(), 0),           at(top.get(), 4)};
  const std::size_t n = sizeof order / sizeof order[0];
  WalkOrder before;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(before(order[i], order[j]), i < j) << i << " " << j;
    }
  }
}

// The Nodes made for queued sub-directories wait on their parent until
// the consumer takes each, wherever it lies among them.
TEST(WalkOrderTest, MadeNodesAreTakenByTheirEntry) {
  NodePool pool;
  std::unique_ptr<Node> parent = pool.Make("t", nullptr, Directory());
  for (std::size_t index : {4u, 7u, 9u}) {  // 9 ends up first
    Node* made = pool.Blank().release();
    made->Place(parent.get(), index, DirectoryId{1, index});
    made->next_made = parent->made.load();
    parent->made.store(made);
  }
  EXPECT_EQ(parent->TakeMade(5), nullptr);
  Node* middle = parent->TakeMade(7);
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->index, 7u);
  EXPECT_EQ(middle->link.up, &parent->link);
  EXPECT_EQ(middle->depth, 1);
  delete middle;
  Node* head = parent->TakeMade(9);
  ASSERT_NE(head, nullptr);
  delete head;
  EXPECT_EQ(parent->TakeMade(9), nullptr);
  // One never taken goes with its parent (the sanitizers tell).
}

}  // namespace
}  // namespace walk_internal
}  // namespace zemb
