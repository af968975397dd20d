// Runs once at its first turn, then the runtime disposes it.
log("Hello from", HOST);
