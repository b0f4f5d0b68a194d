#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "signaling/relay.hpp"
#include "test_helpers.hpp"

namespace quillbay::testing {
namespace {

// Records every call; answers with the configured results.
class FakeRelayTarget : public RelayTarget {
 public:
  Result<std::string> offer_result = std::string("answer-sdp");
  VoidResult answer_result;
  VoidResult candidate_result;
  std::vector<CandidatePayload> candidates_to_emit;  // sent through the sink inside accept_offer
  std::vector<std::string> calls;
  std::vector<CandidatePayload> received_candidates;

  boost::asio::awaitable<Result<std::string>> accept_offer(std::string id, std::string sdp,
                                                           CandidateSink sink) override {
    calls.push_back("offer " + id + " " + sdp);
    for (const auto& candidate : candidates_to_emit) {
      sink(id, candidate);
    }
    co_return offer_result;
  }
  boost::asio::awaitable<VoidResult> accept_answer(std::string id, std::string sdp) override {
    calls.push_back("answer " + id + " " + sdp);
    co_return answer_result;
  }
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string id, CandidatePayload payload) override {
    calls.push_back("candidate " + id);
    received_candidates.push_back(payload);
    co_return candidate_result;
  }
};

// Runs one task to its end and returns what it wrote to standard error,
// with no line held back for one that an earlier task wrote.
std::string run_task(boost::asio::awaitable<void> task) {
  log::repeated_lines().clear();
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
  return ::testing::internal::GetCapturedStderr();
}

TEST(OfferTask, QueuesTheAnswerAndTheAnsweringCandidatesOnTheDeliveringQueue) {
  auto target = std::make_shared<FakeRelayTarget>();
  const CandidatePayload local{"candidate:1", "0", 0, std::nullopt};
  target->candidates_to_emit = {local};
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();

  EXPECT_EQ(run_task(run_offer_task("device-a", "offer-sdp", sender, target)), "");

  EXPECT_EQ(target->calls, std::vector<std::string>{"offer device-a offer-sdp"});
  const std::vector<OutgoingSignalingMessage> expected{OutgoingSignalingMessage::candidate("device-a", local),
                                                       OutgoingSignalingMessage::answer("device-a", "answer-sdp")};
  EXPECT_EQ(queued(receiver), expected);
}

TEST(OfferTask, LogsARefusedOfferAndQueuesNothing) {
  auto target = std::make_shared<FakeRelayTarget>();
  target->offer_result = failure("A connection to device-a already exists");
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();

  EXPECT_EQ(run_task(run_offer_task("device-a", "offer-sdp", sender, target)),
            "[peer-connection] could not accept offer from device-a: A connection to device-a already exists\n");
  EXPECT_TRUE(queued(receiver).empty());
}

TEST(OfferTask, LogsAnswerAndCandidatesLostWhenTheSessionHasEnded) {
  auto target = std::make_shared<FakeRelayTarget>();
  target->candidates_to_emit = {CandidatePayload{"candidate:1", std::nullopt, std::nullopt, std::nullopt}};
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  { auto gone = std::move(receiver); }

  EXPECT_EQ(run_task(run_offer_task("device-a", "offer-sdp", sender, target)),
            "[signaling] could not queue ICE candidate for device-a\n"
            "[signaling] could not queue answer for device-a\n");
}

TEST(AnswerAndCandidateTasks, PassTheRelayedValuesOnAndLogFailures) {
  auto target = std::make_shared<FakeRelayTarget>();
  const CandidatePayload payload{"candidate:2", std::nullopt, 65535, "frag"};

  EXPECT_EQ(run_task(run_answer_task("device-b", "answer-sdp", target)), "");
  EXPECT_EQ(run_task(run_candidate_task("device-b", payload, target)), "");

  target->answer_result = failure("No peer connection exists for device-b");
  target->candidate_result = failure("Could not add ICE candidate from device-b: bad line");
  EXPECT_EQ(run_task(run_answer_task("device-b", "answer-sdp", target)),
            "[peer-connection] could not accept answer from device-b: No peer connection exists for device-b\n");
  EXPECT_EQ(run_task(run_candidate_task("device-b", payload, target)),
            "[peer-connection] could not add candidate from device-b: Could not add ICE candidate from device-b: "
            "bad line\n");

  EXPECT_EQ(target->calls, (std::vector<std::string>{"answer device-b answer-sdp", "candidate device-b",
                                                     "answer device-b answer-sdp", "candidate device-b"}));
  EXPECT_EQ(target->received_candidates, (std::vector<CandidatePayload>{payload, payload}));
}

}  // namespace
}  // namespace quillbay::testing
