#include "stripe/SGCmdState.h"

const char* const SGProgramNames[SGNPrograms] = {
    "mount",        "zvchfs",
    "zvchdisk",     "zvadddisk",
    "zvdeldisk",    "zvrpldisk",
    "zvrestripefs", "zvdelfs",
    "zvfsck",       "zvcrfs",
    "unmount",      "zvfsck -o",
    "zvdf",         "zvcheckquota",
    "zvcheckquota online", "zvquotaon",
    "zvquotaoff",   "zvdefragfs",
    "zvcrsnapshot/zvdelsnapshot", "zvrestorefs",
    "zvlssnapshot", "zvdefquotaon/off",
    "zvdefedquota", "zvpyxrepairfs",
    "zvfileid",     "zvfsctl",
};
