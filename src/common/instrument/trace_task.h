#pragma once

// The host's trace-task record. The library only stores pointers to it and never reads it.
class PVTraceTask;
