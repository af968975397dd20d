// Boot scripts run once, synchronously, when the runtime starts: no wait() here.
log("boot script ran before any other script");
