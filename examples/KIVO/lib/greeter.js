// Started by 04-spawn.js with the globals `who` and `times`; a plain sub-folder is not scanned.
for (let i = 1; i <= times; i++) {
  log(`hello ${who} (${i}/${times})`);
  wait(250);
}
