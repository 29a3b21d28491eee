<?php
$curl = curl_init();
curl_setopt_array($curl, [
    CURLOPT_URL => 'https://x.test/up',
    CURLOPT_RETURNTRANSFER => true,
    CURLOPT_CUSTOMREQUEST => 'PUT',
    CURLOPT_USERPWD => 'ann:p w',
    CURLOPT_POSTFIELDS => [
        'note' => 'hi',
        'doc' => new CURLFile('files/a.pdf'),
    ],
]);
$response = curl_exec($curl);
echo curl_getinfo($curl, CURLINFO_HTTP_CODE), " ", $response;
