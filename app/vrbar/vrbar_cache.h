#pragma once
// The record lives beside the frame codec, shared with the agent.
#include "agent-common/vrbar_cache.h"
