/*
 * Tests LoopDoor, the link through which redraw posts and end requests reach a running UI loop. An
 * OpenDoor holds the loop's post and exit callbacks for its lifetime. A call made while no loop is
 * open is dropped, except an end request, which is kept for the next opening. The first end shuts
 * the door for good.
 */
#include <gtest/gtest.h>

#include "ui/loop_door.h"

namespace {

// Counts callback calls so each test can check exactly how many reached the loop.
struct Loop {
  int posts = 0;
  int exits = 0;
};

TEST(LoopDoor, PostsReachTheLoopOnlyWhileItRunsAndOneEndShutsTheDoor) {
  ui::LoopDoor door;
  Loop loop;
  // Posted before any loop is open, so it is simply dropped.
  ui::postRedraw(door);
  {
    ui::OpenDoor opened(door, [&loop] { ++loop.posts; }, [&loop] { ++loop.exits; });
    ui::postRedraw(door);
    ui::postRedraw(door);
    EXPECT_EQ(loop.posts, 2);
    // The end runs the exit callback once and shuts the door; later posts and ends do nothing.
    ui::endLoop(door);
    EXPECT_EQ(loop.exits, 1);
    ui::postRedraw(door);
    ui::endLoop(door);
    EXPECT_EQ(loop.posts, 2) << "nothing reaches a loop that was asked to end";
    EXPECT_EQ(loop.exits, 1);
  }
  Loop after;
  ui::LoopDoor fresh;
  { ui::OpenDoor opened(fresh, [&after] { ++after.posts; }, [&after] { ++after.exits; }); }
  ui::postRedraw(fresh);
  ui::endLoop(fresh);
  EXPECT_EQ(after.posts, 0) << "shut once the loop is gone";
  EXPECT_EQ(after.exits, 0);
}

TEST(LoopDoor, AnEndAskedBeforeTheLoopOpenedEndsItAsSoonAsItOpens) {
  // A Ctrl+C while the interface is still being set up: its control event
  // comes before the loop runs, and must not be lost.
  ui::LoopDoor door;
  ui::endLoop(door);
  Loop loop;
  {
    // The end kept from before the opening fires during construction.
    ui::OpenDoor opened(door, [&loop] { ++loop.posts; }, [&loop] { ++loop.exits; });
    EXPECT_EQ(loop.exits, 1);
    ui::postRedraw(door);
    ui::endLoop(door);
    EXPECT_EQ(loop.posts, 0) << "the door stays shut";
    EXPECT_EQ(loop.exits, 1);
  }
}

}  // namespace
