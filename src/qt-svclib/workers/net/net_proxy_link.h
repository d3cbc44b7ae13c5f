#pragma once
// Connects the HTTP worker to the process-wide proxy handler: every request
// takes the proxy in force, and each change of it makes the worker's next
// request apply it anew (and drop its cached connections).
//
// The daemon start calls linkNetWorkerToProxy once the worker exists, and
// unlinkNetWorkerFromProxy before the worker is destroyed.

//
// The WAMP worker takes the proxy through its connection options:
//   options.proxy = wampProxyInForce;

class NetWorkerNG;
namespace Corvanta::WAMP {
struct WampProxySettings;
}

void linkNetWorkerToProxy(NetWorkerNG* worker);
void unlinkNetWorkerFromProxy(NetWorkerNG* worker);

// The proxy in force, for a WAMP connection being set up.
Corvanta::WAMP::WampProxySettings wampProxyInForce();
