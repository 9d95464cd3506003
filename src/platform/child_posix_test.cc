/*
 * Runs real programs, mostly shell scripts, and checks what reaches the parent: stream contents,
 * environment, exit status, the effect of an interrupt, and the failure for a missing program.
 * Where an exit status is checked after output, the streams are drained first and Child::wait is
 * called afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "platform/child.h"

namespace kelto::platform {
namespace {

// Collects every stream of `child` until they end (at most ~10 s).
void drain(Streams& streams, Child& child, std::string& out, std::string& err, std::string* feed = nullptr) {
  Child* children[] = {&child};
  // Taken once, before any stream ends, because the count drops when the feed closes.
  int open = child.streams();
  for (int i = 0; i < 100 && open > 0; ++i) {
    for (Arrival& a : streams.wait(children, std::chrono::milliseconds(100))) {
      // The test's own standard input is watched too, and its end must not lower the count.
      if (a.from == Arrival::From::Input) continue;
      if (a.ended) --open;
      if (a.from == Arrival::From::Feed) {
        ASSERT_NE(feed, nullptr);
        *feed += a.bytes;
      } else {
        (a.from == Arrival::From::Out ? out : err) += a.bytes;
      }
    }
  }
  // Tells a complete drain from one that ran out of its 100 rounds.
  EXPECT_EQ(open, 0);
}

TEST(Child, BothStreamsAndTheExitStatusReachTheParent) {
  ::setenv("KELTO_CHILD_TEST", "inherited", 1);
  ::setenv("KELTO_CHILD_OTHER", "kept", 1);
  // `read` fails at once on the empty input, so the branch after `||` writes to standard error.
  auto child = Child::start("/bin/sh",
                            {"-c",
                             "echo \"$KELTO_CHILD_TEST $KELTO_CHILD_OTHER $KELTO_CHILD_NEW\"; read x || echo "
                             "no-input >&2; exit 3"},
                            {"KELTO_CHILD_TEST=replaced", "KELTO_CHILD_NEW=added"});
  ASSERT_TRUE(child);
  Streams streams;
  std::string out, err;
  drain(streams, *child, out, err);
  EXPECT_EQ(out, "replaced kept added\n");
  EXPECT_EQ(err, "no-input\n");  // its standard input is empty
  EXPECT_EQ(child->wait(), 3);
  // The child is already reaped, so this answer comes from the stored status.
  EXPECT_EQ(child->wait(), 3);
}

TEST(Child, AFeedIsOneMoreStreamAtTheNumberGiven) {
  // Descriptor 3 is taken here, so the feed's pipe lands elsewhere first and is moved to 3 in the child.
  const int taken = ::dup(STDIN_FILENO);
  // dup returns the lowest free number, so 3 is in use afterwards whether or not it was before.
  ASSERT_GE(taken, 3);
  auto child = Child::start("/bin/sh", {"-c", "echo 'upload 1 2' >&3; echo out; echo err >&2"}, {}, 3);
  ASSERT_TRUE(child);
  ::close(taken);
  EXPECT_EQ(child->streams(), 3);
  Streams streams;
  std::string out, err, feed;
  drain(streams, *child, out, err, &feed);
  EXPECT_EQ(feed, "upload 1 2\n");
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(child->wait(), 0);
  auto plain = Child::start("/bin/true", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->streams(), 2);
}

TEST(Child, AnInterruptStopsItAsCtrlCWould) {
  auto child = Child::start(
      "/bin/sh", {"-c", "trap 'echo stopped; exit 130' INT; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child);
  Streams streams;
  Child* children[] = {&*child};
  std::string out, err;
  // Interrupted only once its handler is in place.
  for (int i = 0; i < 100 && out.empty(); ++i) {
    for (Arrival& a : streams.wait(children, std::chrono::milliseconds(100))) {
      if (a.from == Arrival::From::Out) out += a.bytes;
    }
  }
  ASSERT_EQ(out, "ready\n");
  child->interrupt();
  drain(streams, *child, out, err);
  EXPECT_EQ(out, "ready\nstopped\n");
  // The trap exits with 130 itself; a shell killed by the signal would give -1.
  EXPECT_EQ(child->wait(), 130);
}

TEST(Child, AProgramThatIsNotThereIsNotFound) {
  EXPECT_EQ(Child::start("/nonexistent/kelto", {}).error(), FileFailure::NotFound);
}

}  // namespace
}  // namespace kelto::platform
