// Events come from the host (TriggerEvent), plug-ins or other scripts. addEventListener calls
// back for every event of that name; dispatchEvent sends one to every running script, this one
// included, at the next frame.
addEventListener("greeting", (event) => {
  log("event", event.name, event.data);
  dispatchEvent("thanks", { from: "03-events" });
});
addEventListener("thanks", (event) => log("thanks", event.data));
setTimeout(() => log("half a second later"), 500);
