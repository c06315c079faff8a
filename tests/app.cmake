# App's tests link the App library and run the development server in process.
if(TARGET app_test)
  target_link_libraries(app_test PRIVATE vx_app vx_devserver)
endif()
# pipeline_test reads the records' JSON form, which cmd/uploader makes.
foreach(t progress_text_test progress_json_test pipeline_test server_setting_test
          server_setting_posix_test app_server_test cli_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vx_app)
  endif()
endforeach()
