#include "net/NetGameRpcs.h"

#include "net/RpcTable.h"

namespace vesk::rpcs
{
    void NetGameRpcs::Register(RpcTable& table)
    {
        (void)table;
    }
}
