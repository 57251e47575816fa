#include "app/health/FilterPropertiesReader.h"

#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Answer = FilterPropertiesReader::Answer;
using Records = FilterPropertiesReader::Records;
using NoAnswer = FilterPropertiesReader::NoAnswer;

constexpr const char *kExtensionId = "com.corvanta.QuillmarchMac.Sievelark";

// The main queue and the submit queue on separate virtual clocks: a
// submission runs only when the test lets it, so one can hang for as long as
// the test likes while the main queue's time-outs fire.
class FilterPropertiesReaderTest : public ::testing::Test {
protected:
  struct Delivered {
    Answer answer;
    double startedAt;
    double at;
    int caller;
  };

  dispatch::ManualExecutor main;
  dispatch::ManualExecutor submitter;
  std::vector<std::string> submitted;
  Answer systemAnswer = Records{{true, false, false, "1.1.0", "110"}};
  std::vector<Delivered> delivered;
  std::shared_ptr<FilterPropertiesReader> reader = FilterPropertiesReader::create(
      [this](const std::string &id) {
        submitted.push_back(id);
        return systemAnswer;
      },
      10, main.makeSerialQueue("main"), submitter.makeSerialQueue("com.corvanta.sysext-submit"));

  void read(int caller) {
    reader->read(
        kExtensionId, [this] { return main.now(); },
        [this, caller](const Answer &answer, double startedAt) {
          delivered.push_back({answer, startedAt, main.now(), caller});
        });
  }
  // The system answers every submission waiting so far.
  void systemReturns() {
    submitter.runUntilIdle();
    main.runUntilIdle();
  }
};

TEST_F(FilterPropertiesReaderTest, ReadsDuringOneRequestShareItsAnswer) {
  read(1);
  main.advance(1);
  read(2);
  main.advance(1);
  read(3);
  systemReturns();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(submitted, std::vector<std::string>{kExtensionId});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered[i].caller, i + 1);
    EXPECT_EQ(delivered[i].answer, systemAnswer);
    EXPECT_EQ(delivered[i].startedAt, 0);
  }
  // The time-out of an answered request does nothing.
  main.advance(20);
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(FilterPropertiesReaderTest, AWaiterStartingTheNextReadLeavesTheOthersTheirStartTime) {
  // The first waiter reads again as soon as it is answered, as the
  // coordinator does when its properties have come due.
  reader->read(
      kExtensionId, [this] { return main.now(); },
      [this](const Answer &answer, double startedAt) {
        delivered.push_back({answer, startedAt, main.now(), 1});
        read(3);
      });
  read(2);
  main.advance(4);
  systemReturns();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].caller, 2);
  EXPECT_EQ(delivered[1].startedAt, 0) << "stamped with the answering request's start";
  systemReturns();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].caller, 3);
  EXPECT_EQ(delivered[2].startedAt, 4);
}

TEST_F(FilterPropertiesReaderTest, AnswersPassThroughUnchanged) {
  const Answer answers[] = {Records{}, FilterPropertiesReader::Failure{"systemctl timed out"},
                            NoAnswer{}};
  for (const Answer &answer : answers) {
    systemAnswer = answer;
    delivered.clear();
    read(1);
    systemReturns();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].answer, answer);
  }
  EXPECT_EQ(submitted.size(), 3u);
}

TEST_F(FilterPropertiesReaderTest, AHangingRequestTimesOutAndDoesNotLockTheReader) {
  read(1);
  main.advance(10);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].answer, Answer{NoAnswer{}});
  EXPECT_EQ(delivered[0].at, 10);
  EXPECT_EQ(delivered[0].startedAt, 0);

  // After the time-out a new request goes through, queued behind the stuck one.
  main.advance(1);
  read(2);
  EXPECT_TRUE(reader->hasRequestInFlight());
  EXPECT_EQ(reader->pendingSubmits(), 2);
  main.advance(10);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].startedAt, 11);

  // With both stuck, a read is refused at once, stamped with its own time.
  main.advance(1);
  read(3);
  main.runUntilIdle();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].answer, Answer{NoAnswer{}});
  EXPECT_EQ(delivered[2].startedAt, 22);
  EXPECT_FALSE(reader->hasRequestInFlight());

  // The stuck submissions return (killed at their deadline): their late
  // answers are ignored, and the next read starts a fresh request.
  systemReturns();
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_EQ(reader->pendingSubmits(), 0);
  read(4);
  systemReturns();
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[3].answer, systemAnswer);
  EXPECT_EQ(delivered[3].startedAt, 22);
  EXPECT_EQ(submitted.size(), 3u);
}

TEST_F(FilterPropertiesReaderTest, AReaderThatIsGoneIsNotKeptAlive) {
  read(1);
  const std::weak_ptr<FilterPropertiesReader> weak = reader;
  reader.reset();
  EXPECT_TRUE(weak.expired());
  main.advance(10);
  systemReturns();
  EXPECT_TRUE(delivered.empty());
}

} // namespace
} // namespace qm
