import { readFile } from "node:fs/promises";

const response = await fetch("https://x.test/q?a=1&k=v", {
  method: "GET",
  body: await readFile("body.bin"),
});
console.log(response.status, await response.text());
