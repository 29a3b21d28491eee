package main

import (
	"bytes"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
)

func main() {
	body := &bytes.Buffer{}
	form := multipart.NewWriter(body)
	form.WriteField("note", "hi")
	file1, err := os.Open("files/a.pdf")
	if err != nil {
		panic(err)
	}
	defer file1.Close()
	part1, err := form.CreateFormFile("doc", "files/a.pdf")
	if err != nil {
		panic(err)
	}
	io.Copy(part1, file1)
	form.Close()
	req, err := http.NewRequest("PUT", "https://x.test/up", body)
	if err != nil {
		panic(err)
	}
	req.Header.Set("Content-Type", form.FormDataContentType())
	req.SetBasicAuth("ann", "p w")
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		panic(err)
	}
	defer res.Body.Close()
	text, _ := io.ReadAll(res.Body)
	fmt.Println(res.Status, string(text))
}
