import { openAsBlob } from "node:fs";

const form = new FormData();
form.append("note", "hi");
form.append("doc", await openAsBlob("files/a.pdf"));

const response = await fetch("https://x.test/up", {
  method: "PUT",
  headers: {
    "Authorization": "Basic " + btoa("ann:p w"),
  },
  body: form,
});
console.log(response.status, await response.text());
