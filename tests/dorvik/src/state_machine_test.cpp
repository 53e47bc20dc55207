// The state-machine frame: the step protocol, REPEAT logging and the result texts.
#include "state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

enum class Phase { IDLE = 0, CONNECT = 1, DONE = 2 };

// Answers scripted results per state and records every call in order.
class RecordingMachine : public usm::StateMachine<Phase> {
 public:
  explicit RecordingMachine(bool print_repeats) { print_repeat = print_repeats; }

  std::map<Phase, usm::Transition> results;
  std::map<usm::Transition, Phase> targets;
  std::vector<std::string> calls;

  Phase current() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }

 protected:
  usm::Transition run_state(Phase phase) override {
    calls.push_back("run " + std::to_string(static_cast<int>(phase)));
    return results[phase];
  }
  Phase transition(Phase phase, usm::Transition result) override {
    calls.push_back("transition " + std::to_string(static_cast<int>(phase)) + " " +
                    transition_to_string(result));
    return targets[result];
  }
  void print_transition(Phase from, Phase to, usm::Transition result) override {
    // The state has not changed yet when the change is printed.
    calls.push_back("print " + std::to_string(static_cast<int>(from)) + " -> " +
                    std::to_string(static_cast<int>(to)) + " [" + transition_to_string(result) + "] state " +
                    std::to_string(static_cast<int>(state)));
  }
};

TEST(StateMachine, RepeatKeepsTheStateAndIsPrintedOnlyWhenAsked) {
  for (bool print_repeats : {false, true}) {
    RecordingMachine machine(print_repeats);
    machine.results[Phase::IDLE] = usm::REPEAT;
    EXPECT_FALSE(machine.step());
    EXPECT_EQ(machine.current(), Phase::IDLE);
    std::vector<std::string> expected{"run 0"};
    if (print_repeats) expected.push_back("print 0 -> 0 [REPEAT] state 0");
    EXPECT_EQ(machine.calls, expected);
  }
}

TEST(StateMachine, AResultLeadsWhereTransitionSaysAfterItIsPrinted) {
  RecordingMachine machine(false);
  machine.results[Phase::IDLE] = usm::NEXT2;
  machine.targets[usm::NEXT2] = Phase::DONE;
  machine.results[Phase::DONE] = usm::ERROR;
  machine.targets[usm::ERROR] = Phase::CONNECT;
  EXPECT_TRUE(machine.step());
  EXPECT_EQ(machine.current(), Phase::DONE);
  EXPECT_TRUE(machine.step());
  EXPECT_EQ(machine.current(), Phase::CONNECT);
  EXPECT_EQ(machine.calls,
            (std::vector<std::string>{"run 0", "transition 0 NEXT2", "print 0 -> 2 [NEXT2] state 0", "run 2",
                                      "transition 2 ERROR", "print 2 -> 1 [ERROR] state 2"}));
}

// The texts below are also asked for values outside the enumerators; making such a value is
// defined only when the enumeration has a fixed underlying type.
static_assert(std::is_same_v<std::underlying_type_t<usm::Transition>, int>);

TEST(StateMachine, TransitionTexts) {
  RecordingMachine machine(false);
  const std::vector<std::pair<int, std::string>> texts{{0, "REPEAT"},  {1, "NEXT1"},    {2, "NEXT2"},
                                                       {3, "NEXT3"},   {4, "NEXT4"},    {5, "ERROR"},
                                                       {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {100, "UNKNOWN"}};
  for (const auto& [value, text] : texts)
    EXPECT_EQ(machine.transition_to_string(static_cast<usm::Transition>(value)), text) << value;
}

}  // namespace
