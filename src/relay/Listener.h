#pragma once
// The listening side, as the relay core drives it.

#include "PeerLink.h"

#include <memory>

class CListener {
public:
    virtual ~CListener() = default;
    // While paused, waiting connections stay in the backlog and OnAcceptReady is not reported.
    virtual void PauseAccepting() = 0;
    virtual void ResumeAccepting() = 0;
    // Takes exactly one waiting connection; its events carry nKey. Null when none could be taken.
    virtual std::unique_ptr<CPeerLink> Accept(ConnectionKey nKey) = 0;
};
