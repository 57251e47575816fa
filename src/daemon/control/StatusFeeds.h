#pragma once

// The status feeds the engine holds for the app's status reply: what server
// events and local decisions pushed, per account epoch.
#include "daemon/control/AppRejectionBuffer.h"
#include "daemon/control/DepletionFeedbackBuffer.h"
#include "daemon/control/LocalAlertBuffer.h"
#include "daemon/control/ReminderBuffer.h"
#include "daemon/control/TaskResumeBuffer.h"
