// Events come from the host (TriggerEvent), plug-ins or other scripts; a script sees the
// events of a frame in KIVO.lastEvents during that frame's turn.
async function listen() {
  for (;;) {
    await asyncWait(0);
    for (const event of KIVO.lastEvents) log("event", event.name, event.data);
  }
}
listen();
