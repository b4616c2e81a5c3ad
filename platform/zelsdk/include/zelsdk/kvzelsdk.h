// The sensor SDK: everything a host includes.
#pragma once

#include "zelsdk/kvzelcallback.h"
#include "zelsdk/kvzelcallbackplainc.h"
#include "zelsdk/kvzelconnectionmanager.h"
#include "zelsdk/kvzeldefs.h"
#include "zelsdk/kvzeldevice.h"
#include "zelsdk/kvzelusbdevice.h"
