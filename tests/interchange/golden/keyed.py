import requests

response = requests.request(
    "GET",
    "https://x.test/q?a=1&k=v",
    data=open("body.bin", "rb"),
)
print(response.status_code, response.text)
