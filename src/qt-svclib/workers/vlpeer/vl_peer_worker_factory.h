#pragma once
// The worker table's factory of the remote-control streamer peer.

#include <QString>

#include <memory>

class BaseWorker;
struct WorkerContext;

std::shared_ptr<BaseWorker> createVLPeerWorker(const WorkerContext& context, const QString& key, int heartbeatMs);
