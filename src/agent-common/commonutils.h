#pragma once
// The common helper functions of all programs (namespace CommonUtils). Include
// the topic header you need where compile time matters.

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/commonutils_time.h"
