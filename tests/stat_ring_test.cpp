// The ring itself: where it has a poll thread, and that it answers every look-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

// The poll thread: only where the process may run on enough CPUs; with one, look-ups are
// all answered, over more submits than the ring has slots, and the ring then closes (a
// count of queries in flight off by one would wait for ever: the alarm ends that).
TEST(StatRing, APollThreadWhereCpusAreToSpareAnswersEveryLookUp) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const bool enough = static_cast<unsigned>(CPU_COUNT(&all)) >= StatRing::kPollThreadCpus;
  EXPECT_EQ(StatRing::poll_thread_pays(std::nullopt), enough);
  // A quota of fewer CPUs than it may run on: their time is what counts.
  EXPECT_FALSE(StatRing::poll_thread_pays(StatRing::kPollThreadCpus - 0.5));
  EXPECT_EQ(StatRing::poll_thread_pays(StatRing::kPollThreadCpus), enough);
  {
    const test::OneCpu one_cpu;
    EXPECT_FALSE(StatRing::poll_thread_pays(std::nullopt));
    EXPECT_FALSE(StatRing::poll_thread_pays(64.0));
  }

  StatRing whole;
  SNAPWALK_SKIP_WITHOUT_RING(whole.open(true));
  if (!whole.polled()) GTEST_SKIP() << "the kernel gives this process no poll thread";
  StatRing::Share ring(whole, StatRing::Party::kReadAhead);
  const auto threads_named = [](const std::string& prefix) {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (test::read_file(task.path() / "comm").rfind(prefix, 0) == 0) ++found;
    }
    return found;
  };
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alarm(60);
  std::vector<int> answers(3 * StatRing::kSlots, -1);
  std::size_t queued = 0;
  std::size_t taken = 0;
  while (taken < answers.size()) {
    while (queued < answers.size() && ring.queue_look_up(root,
                                                         "\x01"
                                                         "absent",
                                                         queued))
      ++queued;
    ring.submit();
    const std::optional<StatRing::Answer> answer = ring.next_answer(true);
    ASSERT_TRUE(answer.has_value()) << taken << " of " << answers.size() << " answered";
    answers[answer->tag] = answer->error;
    ++taken;
  }
  EXPECT_EQ(ring.next_answer(true), std::nullopt);
  EXPECT_GE(threads_named("iou-sqp-"), 1);  // named once it has run
  ring.close();
  alarm(0);
  close(root);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), ENOENT), 3 * StatRing::kSlots);
}

}  // namespace
}  // namespace snapwalk
