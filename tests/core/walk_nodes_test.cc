#include "core/walk_nodes.h"

#include <memory>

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

}  // namespace
}  // namespace walk_internal
}  // namespace zemb
