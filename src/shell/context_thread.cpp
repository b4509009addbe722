/*
 * Runs a manifest builder on a new thread with a larger stack and hands the result back through a
 * job on the caller's stack. The caller blocks until the thread ends, and a fault in the builder
 * comes back as an empty result.
 */
#include "shell/context_thread.h"

#include <exception>
#include <pthread.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "base/thread_setup.h"

namespace voxhaven {
namespace {

struct ContextJob {
  const std::function<Manifest()>* build;
  std::optional<Manifest> manifest;
};

void* context_body(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  setup_thread("gen-context");
  // Two layers: the inner one turns foreign exceptions into a Panic, and the outer one catches it,
  // because an exception must not leave a thread's start function.
  try {
    try {
      job->manifest = (*job->build)();
    } catch (const Panic&) {
      throw;
    } catch (const std::exception& e) {
      panic(e.what());  // reported like any other fault
    } catch (...) {
      panic("unknown exception while building the application manifest");
    }
  } catch (const Panic&) {
    job->manifest.reset();
  }
  return nullptr;
}

}  // namespace

std::optional<Manifest> run_generated_context(const std::function<Manifest()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + os_error_text(rc));
  // The thread writes into the local job, so the join must come before the job is read or goes out
  // of scope.
  pthread_join(thread, nullptr);
  return std::move(job.manifest);
}

}  // namespace voxhaven
