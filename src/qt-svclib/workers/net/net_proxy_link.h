#pragma once
// Connects the HTTP worker to the process-wide proxy handler: every request
// takes the proxy in force, and each change of it makes the worker's next
// request apply it anew (and drop its cached connections).
//
// The daemon start calls linkNetWorkerToProxy once the worker exists, and
// unlinkNetWorkerFromProxy before the worker is destroyed.

class NetWorkerNG;

void linkNetWorkerToProxy(NetWorkerNG* worker);
void unlinkNetWorkerFromProxy(NetWorkerNG* worker);
