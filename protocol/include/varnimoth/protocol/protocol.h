// Everything the protocol library offers.
#pragma once
#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/daemon_runtime.h"
#include "varnimoth/protocol/desktop_sync.h"
#include "varnimoth/protocol/error.h"
#include "varnimoth/protocol/inspect.h"
#include "varnimoth/protocol/output_text.h"
#include "varnimoth/protocol/task_definition.h"
#include "varnimoth/protocol/url.h"
