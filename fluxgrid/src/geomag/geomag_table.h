#pragma once

#include "fluxgrid/geomag.h"
