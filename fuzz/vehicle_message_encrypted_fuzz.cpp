// The master's vehicle message handler on an encrypted link.
#define OSTREL_FUZZ_ENCRYPTED
#include "vehicle_message.h"
