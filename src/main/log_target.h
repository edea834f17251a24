// The log target of start-up, safe mode and the operator window: the runtime's own.
#pragma once

#include "runtime/log_target.h"
