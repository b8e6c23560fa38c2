// Lines whose format comes from a table (the lock lines of the engine's
// operations, the texts that differ between the two pipeline stages): the
// tables are literals of ours, and the tests that pin each line check them,
// since the compiler cannot check a format it does not see.
#ifndef DRIFTSCAPE_PLATFORM_DSLOGTEXT_H
#define DRIFTSCAPE_PLATFORM_DSLOGTEXT_H

// As dsLogPrint, for a format taken from a table of literals.
void dsLogTableLine(int priority, const char* tag, const char* format, ...);

#endif  // DRIFTSCAPE_PLATFORM_DSLOGTEXT_H
