// The outlets of detached answers and their loops' queues: parts reach each connection in the
// order sent, inside and outside batches, and a batch holds its parts until it closes.

#include "http/detached_outlet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/outlet_batch.hpp"

namespace vantrel::http {
namespace {

// A connection that records what reaches it ("<end>" for the end of the answer).
class RecordingStream final : public DetachedStream {
 public:
  void deliver(const SharedBytes& part) override { got.push_back(part ? *part : "<end>"); }
  void onClose(std::function<void()> fn) override { fn(); }
  std::vector<std::string> got;
};

SharedBytes bytes(const std::string& s) {
  return std::make_shared<const std::string>(s);
}

// Two connections, each on a loop of its own; the loops' writers are run by the test.
struct Fixture {
  Loop loops[2];
  std::shared_ptr<RecordingStream> streams[2] = {std::make_shared<RecordingStream>(),
                                                 std::make_shared<RecordingStream>()};
  std::shared_ptr<Outlet> outlets[2] = {
      std::make_shared<DetachedOutlet>(streams[0], LoopDeliveries::of(loops[0])),
      std::make_shared<DetachedOutlet>(streams[1], LoopDeliveries::of(loops[1]))};

  void runWriters() {
    for (Loop& l : loops) {
      l.writer.restart();
      l.writer.poll();
    }
  }
};

// One step of a case: send `text` to connection `to` ("<end>" ends its answer), open or close a
// batch, or run the writers.
struct Step {
  enum Kind { kSend, kOpen, kClose, kRun } kind;
  int to = 0;
  std::string text;
};
Step send(int to, std::string text) {
  return Step{Step::kSend, to, std::move(text)};
}
const Step kOpen{Step::kOpen, 0, ""};
const Step kClose{Step::kClose, 0, ""};
const Step kRun{Step::kRun, 0, ""};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want[2];  // what each connection has after the steps
};

TEST(DetachedOutletTest, PartsArriveInTheOrderSentAndABatchHoldsThemUntilItCloses) {
  using K = Step::Kind;
  const Case cases[] = {
      {"without a batch", {send(0, "a"), send(1, "x"), send(0, "b"), kRun}, {{"a", "b"}, {"x"}}},
      {"a closing batch writes out what no writer has taken, on its own thread",
       {kOpen, send(0, "a"), send(1, "x"), kClose},
       {{"a"}, {"x"}}},
      {"a batch delivers nothing before it closes",
       {kOpen, send(0, "a"), send(1, "x"), kRun},
       {{}, {}}},
      {"a closed batch delivers behind what was queued before it",
       {send(0, "a"), kOpen, send(0, "b"), send(1, "x"), send(0, "c"), kClose, send(0, "d"), kRun},
       {{"a", "b", "c", "d"}, {"x"}}},
      {"a nested batch holds until the outermost closes",
       {kOpen, send(0, "a"), kOpen, send(0, "b"), kClose, kRun, send(1, "x"), kClose, kRun},
       {{"a", "b"}, {"x"}}},
      {"the end goes behind the batch's parts; nothing after it",
       {kOpen, send(0, "a"), send(0, "<end>"), send(0, "b"), kClose, kRun},
       {{"a", "<end>"}, {}}},
      {"a batch closed while the writer has not run yet adds to the same drain",
       {send(1, "x"), kOpen, send(1, "y"), kClose, kOpen, send(1, "z"), kClose, kRun},
       {{}, {"x", "y", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::unique_ptr<OutletBatch>> open;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case K::kSend:
          if (s.text == "<end>") {
            f.outlets[s.to]->end();
          } else {
            f.outlets[s.to]->send(bytes(s.text));
          }
          break;
        case K::kOpen:
          open.push_back(std::make_unique<OutletBatch>());
          break;
        case K::kClose:
          open.pop_back();
          break;
        case K::kRun:
          f.runWriters();
          break;
      }
    }
    EXPECT_EQ(f.streams[0]->got, c.want[0]);
    EXPECT_EQ(f.streams[1]->got, c.want[1]);
  }
}

TEST(DetachedOutletTest, APartHeldForAConnectionThatEndedIsDropped) {
  Fixture f;
  {
    const OutletBatch batch;
    f.outlets[0]->send(bytes("a"));
    f.streams[0].reset();  // the connection goes while its part is held
  }
  f.runWriters();  // nothing to deliver to, and no crash
  EXPECT_FALSE(f.outlets[0]->send(bytes("b")));
}

}  // namespace
}  // namespace vantrel::http
