// The pairing record lives with the control server's pairing code.
#pragma once
#include "api/pairing_session.h"
