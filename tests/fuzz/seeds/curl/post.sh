curl -X POST 'https://x.test/a?b=1' -H 'Accept: */*' -H 'X-E;' --data-raw '{"a":1}' -u 'u:p' -m 3
