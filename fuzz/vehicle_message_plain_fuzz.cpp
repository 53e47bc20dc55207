// The master's vehicle message handler on a plain link.
#include "vehicle_message.h"
