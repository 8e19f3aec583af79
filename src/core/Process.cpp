#include "core/Process.h"

#include "core/Logging.h"

namespace vesk
{
    int RunProcess(int argc, char** argv)
    {
        InitLogging();
        VLOG(info) << "VESK Server " << "0.1.4 (Build 719)";
        FlushLogging();
        return 0;
    }
}
