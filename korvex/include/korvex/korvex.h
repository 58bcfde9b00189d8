// Everything a program needs to record tapes and differentiate them.
#pragma once

#include "korvex/adouble.h"
#include "korvex/alloc.h"
#include "korvex/compose.h"
#include "korvex/drivers.h"
#include "korvex/error.h"
#include "korvex/function.h"
#include "korvex/odedrivers.h"
#include "korvex/sparse.h"
#include "korvex/tables.h"
#include "korvex/tape.h"
#include "korvex/tape_file.h"
#include "korvex/version.h"
