package main

import (
	"fmt"
	"io"
	"net/http"
	"os"
)

func main() {
	body, err := os.Open("body.bin")
	if err != nil {
		panic(err)
	}
	defer body.Close()
	req, err := http.NewRequest("GET", "https://x.test/q?a=1&k=v", body)
	if err != nil {
		panic(err)
	}
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		panic(err)
	}
	defer res.Body.Close()
	text, _ := io.ReadAll(res.Body)
	fmt.Println(res.Status, string(text))
}
