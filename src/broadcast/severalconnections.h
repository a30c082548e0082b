#pragma once

class BroadcastWalk;

// A broadcast's walk over several connections at once: each conversation
// takes the next address not taken yet, in the list's order, and the walk
// waits for any of them in one event loop of its own. Each address's lines
// are logged as one block, in the order the addresses end.
class SeveralConnections
{
public:
    explicit SeveralConnections(BroadcastWalk &walk) : m_walk(walk) {}
    void run();

private:
    BroadcastWalk &m_walk;
};
