// The processes a load may leave behind, as the tests look for them.
#ifndef KV_TESTS_PROCESSES_H
#define KV_TESTS_PROCESSES_H

#include <string>
#include <vector>

namespace kvtest {

// Processes whose parent is pid (zombies included).
std::vector<int> ChildrenOf(int pid);

// Whether the process is a renderer's job forked ahead, waiting for its job.
bool IsSpareJob(int pid);

// The jobs a warm renderer runs: its children but the one forked ahead.
std::vector<int> JobsOf(int renderer);

// The children of this process that are not warm renderers, and the jobs
// those renderers run: an idle renderer (and its job forked ahead) is the
// pool at rest, a job process after the call that started it has ended is a
// leftover (one still there after two seconds: a cancelled job is reaped
// after its renderer answered).
std::vector<int> LeftoverProcesses();

// Ends the idle warm renderers of the PostScript/PDF companion, when it is
// loaded, so that a test can check that nothing at all is left.
void EndIdleRenderers();

// The program a process runs (the last part of its /proc/N/exe).
std::string ProgramOf(int pid);

}  // namespace kvtest

#endif
