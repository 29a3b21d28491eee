import requests

response = requests.request(
    "POST",
    "{{base}}/items/7?x=1",
    headers={
        "Accept": "application/json",
        "X-Empty": "",
        "Authorization": "Bearer {{token}}",
    },
    data="{\"name\": \"it's\"}".encode(),
)
print(response.status_code, response.text)
