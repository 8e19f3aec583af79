#pragma once

namespace vesk::rpcs
{
    class RpcTable;
}

namespace vesk::entities
{
    class Checkpoint;

    // The checkpoint's handler part for the client's calls addressed to it:
    // the parent of the checkpoint's network id.
    class CheckpointRpcs
    {
    public:
        explicit CheckpointRpcs(Checkpoint* checkpoint) : m_checkpoint(checkpoint) {}
        virtual ~CheckpointRpcs() = default;

        CheckpointRpcs(const CheckpointRpcs&) = delete;
        CheckpointRpcs& operator=(const CheckpointRpcs&) = delete;

        static void Register(rpcs::RpcTable& table);

        // The sender entered or left the checkpoint: PlayerEnterCheckpoint
        // or PlayerExitCheckpoint, only for a sender that is a player.
        void OnPlayerEnter();
        void OnPlayerExit();

    private:
        void FirePlayerEvent(unsigned eventId);

        Checkpoint* m_checkpoint;
    };
}
