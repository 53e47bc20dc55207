#include <pthread.h>

#include "utility/platform.h"

namespace utility::platform {

void set_current_thread_name(const std::string& name) {
  // The result is ignored: a name is a debugging aid, never a reason to fail.
  (void)pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
}

}  // namespace utility::platform
