/* The boundary between the core and the shell: three plain C functions that
   carry JSON text. Strings belong to the side that made them and are valid
   only during the call that receives them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Shell: runs the application loop on the calling (main) thread until it ends. */
void tovali_run(const char* open, const char* smoke, const char* report, const char* snapshot);
/* Shell: takes one JSON event from any thread and delivers it on the main thread. */
void tovali_emit(const char* event);
/* Core: takes one JSON command on the main thread and hands it to the handler. */
void tovali_action(const char* command);

#ifdef __cplusplus
}
#endif
