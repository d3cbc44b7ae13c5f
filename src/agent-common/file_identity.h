#pragma once
// The identity type lives with the process seams, where the logger's trims
// can use it too.
#include "base/file_identity.h"
