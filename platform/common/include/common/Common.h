// Everything the support library offers.
#pragma once

#include "common/DbConnDiag.h"
#include "common/HybridQueue.h"
#include "common/MainProgram.h"
#include "common/MonitorFile.h"
#include "common/SdMount.h"
#include "common/Utilities.h"
