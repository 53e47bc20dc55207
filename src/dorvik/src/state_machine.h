#pragma once

// A small state-machine frame: the derived class says what each state does, where a result
// leads and how a change is logged; the frame holds the state and runs each step under its mutex.
#include <mutex>
#include <string>

namespace usm {

// A fixed underlying type: a value outside the enumerators (logged as "UNKNOWN") is still a
// valid value of the type.
enum Transition : int { REPEAT = 0, NEXT1 = 1, NEXT2 = 2, NEXT3 = 3, NEXT4 = 4, ERROR = 5 };

template <typename E>
class StateMachine {
 public:
  StateMachine() = default;
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  std::string transition_to_string(Transition result) const {
    switch (result) {
      case REPEAT:
        return "REPEAT";
      case NEXT1:
        return "NEXT1";
      case NEXT2:
        return "NEXT2";
      case NEXT3:
        return "NEXT3";
      case NEXT4:
        return "NEXT4";
      case ERROR:
        return "ERROR";
    }
    return "UNKNOWN";
  }

  // Runs one state. True when the state changed, false when it answered REPEAT. run_state,
  // transition and print_transition all run with the mutex held, so they must not call step.
  bool step() {
    std::lock_guard<std::mutex> lock(mutex);
    const Transition result = run_state(state);
    if (result == REPEAT) {
      if (print_repeat) print_transition(state, state, REPEAT);
      return false;
    }
    const E next = transition(state, result);
    print_transition(state, next, result);
    state = next;
    return true;
  }

 protected:
  // Owned and destroyed through the derived type only.
  ~StateMachine() = default;

  virtual Transition run_state(E state) = 0;
  virtual E transition(E state, Transition result) = 0;
  virtual void print_transition(E from, E to, Transition result) = 0;

  // When true, a REPEAT result is logged as a transition of the state to itself.
  bool print_repeat = false;
  // Held for a whole step; a derived class takes it to read or change the state elsewhere.
  std::mutex mutex;
  E state{};
};

}  // namespace usm
