const response = await fetch("{{base}}/items/7?x=1", {
  method: "POST",
  headers: {
    "Accept": "application/json",
    "X-Empty": "",
    "Authorization": "Bearer {{token}}",
  },
  body: "{\"name\": \"it's\"}",
});
console.log(response.status, await response.text());
