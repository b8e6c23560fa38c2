#include "platform/DsLogText.h"

#include <cstdarg>
#include <cstdio>

#include "platform/DsLog.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void dsLogTableLine(int priority, const char* tag, const char* format, ...)
{
    if (!dsLogEnabled(priority))
        return;
    // The same length as any line of dsLogPrint: it cuts there as well.
    char line[4096];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n >= 0)
        dsLogPrint(priority, tag, "%s", line);
}

#pragma GCC diagnostic pop
