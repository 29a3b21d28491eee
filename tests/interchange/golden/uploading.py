import requests

response = requests.request(
    "PUT",
    "https://x.test/up",
    auth=("ann", "p w"),
    files=[
        ("note", (None, "hi")),
        ("doc", open("files/a.pdf", "rb")),
    ],
)
print(response.status_code, response.text)
