/*
 * Lends the calling thread to MonitorFile until its watch returns.
 */
#include "Kestrin.h"

#include "common/MonitorFile.h"

void Kestrin::Run()
{
    MonitorFile monitor;
    monitor.MonitorModifyFile();
}
